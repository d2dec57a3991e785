#include "station/model/schema.h"

namespace hj::station {

// Kept as one literal so that the platform receives exactly this text.
const std::string_view Schema = R"schema(({
  "title": "telvane",
  "key": "telvane",
  "driver": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "实例配置",
        "properties": {
          "bufferSize": {
            "type": "number",
            "title": "缓存冲大小(byte)",
            "description": "每个 TCP 连接的缓冲区大小, 默认 4096. 建议设置为最大数据包长度的 3 倍"
          },
          "port": {
            "type": "number",
            "title": "端口(默认10212)",
            "description": "tcp端口,默认10212"
          }
        }
      }
    }
  },
  "model": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "设备表配置",
        "properties": {
          "useServerTime": {
            "type": "string",
            "title": "数据时间(默认使用报文时间)",
            "default": "dataTime",
            "enum": [
              "dataTime",
              "serverTime"
            ],
            "enum_title": [
              "报文时间",
              "服务器时间"
            ]
          },
          "network": {
            "type": "object",
            "title": "通讯监控参数",
            "properties": {
              "timeout": {
                "type": "number",
                "title": "通讯超时时间(s)",
                "description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
              }
            }
          }
        }
      },
      "tags": {
        "type": "array",
        "title": "数据点",
        "items": {
          "type": "object",
          "properties": {
            "id": {
              "type": "string",
              "title": "标识"
            },
            "name": {
              "type": "string",
              "title": "名称"
            },
            "unit": {
              "type": "string",
              "title": "单位"
            },
            "pollutantCode": {
              "type": "string",
              "title": "监测因子"
            },
            "fieldType": {
              "type": "string",
              "title": "报文字段类型",
              "enum": [
                "Rtd",
                "Min",
                "Avg",
                "Max",
                "Flag",
                "ZsRtd",
                "ZsMin",
                "ZsAvg",
                "ZsMax"
              ],
              "enum_title": [
                "污染物实时采样数据(Rtd)",
                "污染物指定时间内最小值(Min)",
                "污染物指定时间内平均值(Avg)",
                "污染物指定时间内最大值(Max)",
                "监测仪器数据标记(Flag)",
                "污染物实时采样折算数据(ZsRtd)",
                "污染物指定时间内最小折算值(ZsMin)",
                "污染物指定时间内平均折算值(ZsAvg)",
                "污染物指定时间内最大折算值(ZsMax)"
              ]
            },
            "CN": {
              "type": "string",
              "title": "命令编码",
              "enum": [
                "up2011",
                "up2031",
                "up2051",
                "up2061"
              ],
              "enum_title": [
                "上传污染物实时数据(CN:2011)",
                "上传污染物日历史数据(CN:2031)",
                "上传污染物分钟数据(CN:2051)",
                "上传污染物小时数据(CN:2061)"
              ]
            }
          },
          "required": [
            "id",
            "name",
            "CN",
            "pollutantCode",
            "fieldType"
          ]
        }
      },
      "commands": {
        "type": "array",
        "title": "命令",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "name"
            },
            "form": {
              "type": "array",
              "title": "表单项",
              "items": {}
            },
            "ops": {
              "type": "array",
              "title": "指令",
              "items": {
                "type": "object",
                "properties": {
                  "value": {
                    "type": "string",
                    "title": "发送内容",
                    "description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
                  }
                },
                "required": [
                  "value"
                ]
              }
            }
          }
        }
      }
    }
  },
  "device": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "设备配置",
        "properties": {
          "customID": {
            "type": "string",
            "title": "设备唯一标识(MN)"
          },
          "useServerTime": {
            "type": "string",
            "title": "数据时间(默认使用报文时间)",
            "default": "dataTime",
            "enum": [
              "useTableCfg",
              "dataTime",
              "serverTime"
            ],
            "enum_title": [
              "使用表配置",
              "报文时间",
              "服务器时间"
            ]
          }
        }
      },
      "tags": {
        "type": "array",
        "title": "数据点",
        "items": {
          "type": "object",
          "properties": {
            "id": {
              "type": "string",
              "title": "标识"
            },
            "name": {
              "type": "string",
              "title": "名称"
            },
            "unit": {
              "type": "string",
              "title": "单位"
            },
            "pollutantCode": {
              "type": "string",
              "title": "监测因子"
            },
            "fieldType": {
              "type": "string",
              "title": "报文字段类型",
              "enum": [
                "Rtd",
                "Min",
                "Avg",
                "Max",
                "Flag"
              ],
              "enum_title": [
                "污染物实时采样数据(Rtd)",
                "污染物指定时间内最小值(Min)",
                "污染物指定时间内平均值(Avg)",
                "污染物指定时间内最大值(Max)",
                "监测仪器数据标记(Flag)"
              ]
            },
            "CN": {
              "type": "string",
              "title": "命令编码",
              "enum": [
                "up2011",
                "up2031",
                "up2051",
                "up2061"
              ],
              "enum_title": [
                "上传污染物实时数据(CN:2011)",
                "上传污染物日历史数据(CN:2031)",
                "上传污染物分钟数据(CN:2051)",
                "上传污染物小时数据(CN:2061)"
              ]
            }
          },
          "required": [
            "id",
            "name",
            "CN",
            "pollutantCode",
            "fieldType"
          ]
        }
      },
      "commands": {
        "type": "array",
        "title": "命令",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "name"
            },
            "form": {
              "type": "array",
              "title": "表单项",
              "items": {}
            },
            "ops": {
              "type": "array",
              "title": "指令",
              "items": {
                "type": "object",
                "properties": {
                  "value": {
                    "type": "string",
                    "title": "发送内容",
                    "description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
                  }
                },
                "required": [
                  "value"
                ]
              }
            }
          },
          "required": []
        }
      }
    }
  }
}))schema";

}  // namespace hj::station
